/*
 * Turns a stored run into what a client shows: its phase and progress, the rounds skipped, the
 * open runs of the case and, while a choice is awaited, one prompt with numbered options.
 * read_run_view lists the open runs, loads the requested run if an id is given and hands both to
 * build_run_view, which picks the prompt by phase; serialize_run_view then makes JSON text of the
 * result. Each prompt carries its choices both as readable text and as options, built from the
 * same entries so that the ids agree. Nothing here saves or changes a run.
 */
#include "desks/master_timeline/run_view.h"

#include <set>

#include "foundation/core/error.h"
#include "foundation/core/json_member.h"
#include "foundation/core/regex.h"
#include "foundation/core/utf8.h"
#include "desks/master_timeline/run_store.h"
#include "desks/master_timeline/scope.h"
#include "documents/timeline_chart/pick.h"

namespace qm::master_timeline {

namespace {

// Gives text for display and never fails: a missing member, or an entry that is not an object,
// reads as "0". A value that is not an integer is shown as its JSON text, so 2.5 gives "2.5" and
// null gives "null".
std::string int_member_text(const Json& o, std::string_view key) {
    if (!o.is_object()) return "0";
    auto it = o.find(std::string(key));
    if (it == o.end()) return "0";
    if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
    return core::to_json_text(*it);
}
std::string id_or_zero(const Json& entry) { return std::to_string(entry_id(entry).value_or(0)); }

// Puts line breaks between the entries and none after the last, so a caller that wants a final
// line break ends its list with an empty entry.
std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
}

// The extra choice leaves the decision to the model. Its id 4 must stay different from the ids of
// chart_style_choices, because an answer names a style by id alone.
Json style_entries() {
    Json styles = timeline_chart::chart_style_choices();
    styles.push_back(Json{{"id", 4}, {"name", "让 AI 定"}, {"tag", ""}, {"look", "由我按材料性质选定风格"}, {"use", "不确定呈报对象时"}});
    return styles;
}

// The title holds the whole round as text, and the same loop fills the options, so a style cannot
// appear in one and be missing from the other. The last line tells the reader that no answer
// counts as style 1.
RoundPrompt style_prompt() {
    RoundPrompt p{3, {}, {}, false, true};
    std::vector<std::string> lines = {"第三轮 · 风格", ""};
    for (const Json& s : style_entries()) {
        const std::string tag = core::json_text_member_or(s, "tag");
        // The wide space is added only together with a tag, so a style without one does not end in
        // a blank.
        lines.push_back("  [" + id_or_zero(s) + "] " + core::json_text_member_or(s, "name") +
                        (tag.empty() ? "" : "\u3000" + tag));
        lines.push_back("      " + core::json_text_member_or(s, "look"));
        lines.push_back("      " + core::json_text_member_or(s, "use"));
        lines.push_back("");
        p.options.push_back({id_or_zero(s), core::json_text_member_or(s, "name"), core::json_text_member_or(s, "look"),
                             core::json_text_member_or(s, "use")});
    }
    lines.push_back("  不回 = 1");
    p.title = joined(lines);
    return p;
}

// Missing events or parts are taken as empty lists, so the prompt can be built from an incomplete
// record; it then simply has no options.
RoundPrompt parts_prompt(const RunState& run) {
    RoundPrompt p{4, {}, {}, true, true};
    const std::vector<std::int64_t> events = run.events.value_or(std::vector<std::int64_t>{});
    const std::set<std::int64_t> event_set(events.begin(), events.end());
    const Json parts = run.parts ? Json(*run.parts) : Json::array();
    // Wraps a bare list of sentence ids into the shape of a part, so describe_parts gets its hint
    // from the same function as the options below. It captures locals by reference and must not
    // outlive this call.
    const auto guess = [&](const std::vector<std::int64_t>& sids) {
        return suggest_chart_kind(Json{{"sids", sids}}, run.sentences, events);
    };
    p.title = "可以整份还原，也可以只取其中几个部分：\n" + timeline_chart::describe_parts(parts, events, guess);
    for (const Json& part : parts) {
        // n counts every entry of sids, facts only the integers that are also events. With sids 3,
        // 4, 7 and events 4, 7 the option reads "3 句，其中 2 句是事实". A part without a sids array shows
        // 0 and 0.
        std::size_t n = 0, facts = 0;
        if (part.is_object() && part.contains("sids") && part["sids"].is_array()) {
            n = part["sids"].size();
            for (const Json& s : part["sids"])
                if (s.is_number_integer() && event_set.contains(s.get<std::int64_t>())) ++facts;
        }
        p.options.push_back({id_or_zero(part), core::json_text_member_or(part, "name"),
                             std::to_string(n) + " 句，其中 " + std::to_string(facts) + " 句是事实",
                             "（" + suggest_chart_kind(part, run.sentences, events) + "）"});
    }
    return p;
}

// Option 0, no red at all, comes first and is there even when the skeleton is missing; each
// skeleton entry then adds one option.
RoundPrompt emphasis_prompt(const RunState& run) {
    RoundPrompt p{5, joined({"第五轮 · 重点", "", "  深红只标一处：本案的胜负手。", "", "  [0] 全图不标红", "  不回 = 由我挑一处并说明理由"}),
                  {}, false, true};
    p.options.push_back({"0", "全图不标红", std::nullopt, std::nullopt});
    for (const Json& e : run.skeleton.value_or(std::vector<Json>{})) {
        // A string id is used as it is, since its JSON text would carry quotes; other types go
        // through to_json_text. An entry without an id is still listed, under "?".
        std::string id = "?";
        if (e.is_object() && e.contains("id")) id = e["id"].is_string() ? e["id"].get<std::string>() : core::to_json_text(e["id"]);
        // `raw` is preferred, and `date` is used only when `raw` is missing or empty.
        std::string when = core::json_text_member_or(e, "raw");
        if (when.empty()) when = core::json_text_member_or(e, "date");
        p.options.push_back(
            {id, when + "\u3000" + std::string(core::prefix_scalars(core::json_text_member_or(e, "head"), 26)),
             std::nullopt, std::nullopt});
    }
    return p;
}

// An absent detail or hint leaves its key out instead of writing null.
Json option_json(const RoundOption& o) {
    Json j = Json::object();
    j["id"] = o.id;
    j["label"] = o.label;
    if (o.detail) j["detail"] = *o.detail;
    if (o.hint) j["hint"] = *o.hint;
    return j;
}

}  // namespace

std::string materials_round_text(const std::vector<Json>& candidates) {
    std::vector<std::string> lines = {"第一轮 · 制作图表的材料来源（" + std::to_string(candidates.size()) + " 份）", ""};
    for (const Json& c : candidates) {
        lines.push_back("  [" + id_or_zero(c) + "] " + core::json_text_member_or(c, "name"));
        // With n_sent 12 and n_dated 5 this gives "12 句，其中 5 句带日期" and then the span.
        // build_run_view writes the same wording into the option's detail, so change both
        // together.
        lines.push_back("      " + int_member_text(c, "n_sent") + " 句，其中 " + int_member_text(c, "n_dated") +
                        " 句带日期\u3000" + core::json_text_member_or(c, "span"));
        lines.push_back("      首句：" + core::json_text_member_or(c, "first"));
        lines.push_back("");
    }
    lines.push_back("  [全部] 全部材料");
    // The empty last entry makes this text end in a line break. spans_round_text has its blank
    // line before the choice of all and ends without one.
    lines.push_back("");
    return joined(lines);
}

std::string spans_round_text(const std::vector<Json>& buckets, std::string_view span_note) {
    std::vector<std::string> lines = {"第二轮 · 时间段（" + std::string(span_note) + "）", ""};
    for (const Json& b : buckets)
        lines.push_back("  [" + id_or_zero(b) + "] " + core::json_text_member_or(b, "label") + "\u3000" +
                        int_member_text(b, "n") + " 个日期");
    lines.push_back("");
    lines.push_back("  [全部] 全部时间");
    return joined(lines);
}

// Guesses a chart kind from the wording of a part's event sentences. The tests run from the most
// specific to the least: repeated date ranges, then a few dates spread over years, and otherwise
// plain numbering. The result is display text for a hint, not a code to compare.
std::string suggest_chart_kind(const Json& part, const std::vector<std::string>& sentences,
                               const std::vector<std::int64_t>& event_ids) {
    // Compiled once, on first use. It wants a full start date from the years 20xx, then at most 12
    // characters with no sentence end, then a word for "until" and an end year, as in
    // "2021年3月1日至2022年".
    static const core::Regex range = core::Regex::must(
        "(20\\d{2})\\s*年\\s*(\\d{1,2})\\s*月\\s*(\\d{1,2})\\s*日[^。；]{0,12}?(?:至|到|起至)\\s*(20\\d{2})\\s*年", "period range");
    static const char* const kPeriodWords[] = {"诉讼时效", "时效", "保证期间", "担保期间", "除斥期间", "质保期", "缺陷责任期",
                                               "借款期间", "用款期间", "计息期间", "利息", "罚息", "违约金计算", "履行期限",
                                               "付款期限", "交付期限", "工期", "顺延", "停工", "迟延"};
    static const char* const kDistanceWords[] = {"诉讼时效", "时效", "届满", "超过", "逾期", "迟延", "延误", "拖延", "怠于", "沉默",
                                                 "未再主张", "长期未", "至今未", "多年", "同日", "当日", "次日", "同一天", "密集", "连续"};
    const std::set<std::int64_t> events(event_ids.begin(), event_ids.end());
    std::string text;
    if (part.is_object() && part.contains("sids") && part["sids"].is_array()) {
        for (const Json& s : part["sids"]) {
            if (!s.is_number_integer()) continue;
            const std::int64_t i = s.get<std::int64_t>();
            // Only sentences that are events count, so background text cannot sway the guess. The
            // ids are zero-based positions in `sentences`; the range check is needed because the
            // ids and the sentences are separate inputs, and an id beyond the end would read
            // outside the vector.
            if (!events.contains(i) || i < 0 || static_cast<std::size_t>(i) >= sentences.size()) continue;
            text += sentences[static_cast<std::size_t>(i)];
        }
    }
    auto contains_any = [&](const auto& words) {
        for (const char* w : words)
            if (text.find(w) != std::string::npos) return true;
        return false;
    };
    // Two ranges and a period word are both required. A single range falls through to the date
    // test below, and so do several ranges without such a word.
    if (range.find_all(text).size() >= 2 && contains_any(kPeriodWords)) return "期间";
    const auto triples = timeline_chart::date_triples(text);
    // The lower bound also guarantees that front() exists.
    if (triples.size() >= 3 && triples.size() <= 8) {
        int lo = std::get<0>(triples.front()), hi = lo;
        for (const auto& t : triples) {
            lo = std::min(lo, std::get<0>(t));
            hi = std::max(hi, std::get<0>(t));
        }
        // The first numbers of the triples must lie more than 2 apart: 2019 and 2022 pass, 2020
        // and 2022 do not. A distance word is needed as well.
        if (hi - lo > 2 && contains_any(kDistanceWords)) return "日期型（讲距离）或编号型（讲先后），默认日期型";
    }
    // Also the answer for a part with no sids, or with none that are events, since the collected
    // text is then empty.
    return "编号";
}

// Tells at which model stage a failed run can go on; an empty result means it cannot. Extraction
// is tried first, as it is the later stage and needs the picked parts. A run that already has
// parts is past classification, so an old classify point no longer counts for it.
std::optional<RunPhase> resume_phase(const std::filesystem::path& base, const RunState& run) {
    if (run.phase != RunPhase::failed) return std::nullopt;
    if (run.picked_part_ids && has_stage_checkpoint(base, run.run_id, "extract")) return RunPhase::awaiting_model_extract;
    // The checkpoint in the record is tested first, so the disk is read only when the record has
    // none.
    if (!run.parts && (run.classify_checkpoint || has_stage_checkpoint(base, run.run_id, "classify")))
        return RunPhase::awaiting_model_classify;
    return std::nullopt;
}

// Keeps the order it is given, so the summaries stay newest first as list_open_runs returns them.
std::vector<UnfinishedRunSummary> summaries_of(const std::vector<RunState>& runs) {
    std::vector<UnfinishedRunSummary> out;
    for (const RunState& r : runs) out.push_back({r.run_id, std::string(phase_text(r.phase)), r.progress, r.updated_at});
    return out;
}

// Works from the record and the summaries alone and does not touch the disk. The summaries are
// taken by value and moved into the view.
TimelineRunView build_run_view(const RunState& run, std::vector<UnfinishedRunSummary> summaries) {
    TimelineRunView v;
    v.run_id = run.run_id;
    v.case_file_id = run.case_file_id;
    v.phase = std::string(phase_text(run.phase));
    v.progress = run.progress;
    v.error = run.error;
    v.completed_view_id = run.completed_view_id;
    for (const SkippedRound& s : run.skipped) v.skipped.push_back("已自动跳过：" + s.reason);
    v.unfinished = std::move(summaries);
    switch (run.phase) {
        case RunPhase::select_materials: {
            // Title and options both come from pick_r1, so the number a reader sees in the text is
            // the id of the matching option.
            RoundPrompt p{1, materials_round_text(run.pick_r1), {}, true, false};
            for (const Json& c : run.pick_r1)
                p.options.push_back({id_or_zero(c), core::json_text_member_or(c, "name"),
                                     int_member_text(c, "n_sent") + " 句，其中 " + int_member_text(c, "n_dated") +
                                         " 句带日期\u3000" + core::json_text_member_or(c, "span"),
                                     "首句：" + core::json_text_member_or(c, "first")});
            v.prompt = std::move(p);
            break;
        }
        case RunPhase::select_spans: {
            RoundPrompt p{2, spans_round_text(run.pick_r2, run.span_note), {}, true, false};
            for (const Json& b : run.pick_r2)
                p.options.push_back({id_or_zero(b), core::json_text_member_or(b, "label"),
                                     int_member_text(b, "n") + " 个日期", std::nullopt});
            v.prompt = std::move(p);
            break;
        }
        case RunPhase::select_style:
            v.prompt = style_prompt();
            break;
        case RunPhase::select_parts:
            v.prompt = parts_prompt(run);
            break;
        case RunPhase::select_emphasis:
            v.prompt = emphasis_prompt(run);
            break;
        // The remaining phases ask for nothing, so the prompt stays unset and serialize_run_view
        // leaves its key out.
        default:
            break;
    }
    return v;
}

std::expected<TimelineRunView, std::string> read_run_view(const std::filesystem::path& base, std::string_view case_id,
                                                          const std::optional<std::string>& run_id) {
    // The listing comes first and is needed in both cases below, so if it fails the view fails
    // too, even when the requested run could be loaded.
    auto summaries = summaries_of(QM_TRY(list_open_runs(base, case_id)));
    // An id of nothing but white space counts as no id and leads to the case overview, not to a
    // failed load.
    const std::string id = run_id ? std::string(core::trim_unicode_whitespace(*run_id)) : std::string();
    if (!id.empty()) {
        const RunState run = QM_TRY(load_run(base, id));
        // The run is looked up by id alone, so this check is what keeps a run of another case from
        // being shown under this one.
        if (run.case_file_id != case_id) return std::unexpected(std::string("产线运行不属于本案"));
        return build_run_view(run, std::move(summaries));
    }
    // Without a run id the view has no run and no phase, only the unfinished list and a progress
    // line: with two open runs, "有 2 条未完成的精品时间轴".
    TimelineRunView v;
    v.case_file_id = std::string(case_id);
    v.progress = summaries.empty() ? std::string("尚未开始")
                                   : "有 " + std::to_string(summaries.size()) + " 条未完成的精品时间轴";
    v.unfinished = std::move(summaries);
    return v;
}

// runId and phase are present even when unset, as null, and skipped and unfinished even when
// empty, as arrays. error, prompt and completedViewId appear only when they have a value, so a
// reader must test for the key.
std::string serialize_run_view(const TimelineRunView& v) {
    Json o = Json::object();
    // Both branches are spelled as Json because the conditional needs one common type for the
    // string and the null.
    o["runId"] = v.run_id ? Json(*v.run_id) : Json();
    o["caseFileId"] = v.case_file_id;
    o["phase"] = v.phase ? Json(*v.phase) : Json();
    o["progress"] = v.progress;
    if (v.error) o["error"] = *v.error;
    if (v.prompt) {
        Json p = Json::object();
        p["round"] = v.prompt->round;
        p["title"] = v.prompt->title;
        Json options = Json::array();
        for (const RoundOption& opt : v.prompt->options) options.push_back(option_json(opt));
        p["options"] = std::move(options);
        p["allowAll"] = v.prompt->allow_all;
        p["allowAiDecide"] = v.prompt->allow_ai_decide;
        o["prompt"] = std::move(p);
    }
    o["skipped"] = v.skipped;
    if (v.completed_view_id) o["completedViewId"] = *v.completed_view_id;
    Json unfinished = Json::array();
    for (const UnfinishedRunSummary& s : v.unfinished)
        unfinished.push_back(Json{{"runId", s.run_id}, {"phase", s.phase}, {"progress", s.progress}, {"updatedAt", s.updated_at}});
    o["unfinished"] = std::move(unfinished);
    std::string out;
    out.reserve(128);
    out += core::to_json_text(o);
    return out;
}

}  // namespace qm::master_timeline
