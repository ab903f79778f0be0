// Case-overview steering: the read-progress ledger of the material tools and
// the turn-end judgement that sends one wrap-up instruction or stops a run
// that keeps idling.
#include <limits>

#include "agent/agent_run/agent_run.h"
#include "agent/agent_run/steering.h"
#include "foundation/core/json_member.h"
#include "foundation/core/utf8.h"

namespace qm::agent_run {
namespace {

// Judges at the end of each turn whether a run is getting anywhere, and picks the instruction or
// failure text that follows. begin_turn clears the per-turn flags, record_tool_result then sorts
// each tool result into work, new reading, repeated reading or neither, and evaluate_turn turns
// those flags into a decision. The sets of spans, hits and finished documents last across turns,
// which is how a repeated read is recognised. turn_limit_replacement reads the same lasting flags
// to give a more exact reason than the turn limit.
constexpr std::string_view kMustReadText = "先读完必读的变化材料，然后立刻写报告";
constexpr std::string_view kStopSearchingText =
    "材料已读完，停止检索，现在按已掌握的内容调用 write_case_overview_report 写出报告；不确定的写「待核实」。";
constexpr std::string_view kSubmitText = "报告已写好，现在调用 submit_case_overview_projection 提交看板数据，然后结束";
constexpr std::string_view kNotSubmitted = kProjectionNotSubmittedText;
constexpr std::string_view kKeptSearching = "模型反复检索未写出报告";

// Stays at the maximum, since wrapping to 0 would drop a counter back below its threshold.
std::uint32_t sat_inc(std::uint32_t v) { return v == std::numeric_limits<std::uint32_t>::max() ? v : v + 1; }

// Accepts a null object and gives nullopt for a missing key, a negative number, a fraction or a
// text, so 5 passes while -1 and "5" do not.
std::optional<std::uint64_t> uint_of(const Json* obj, std::string_view key) {
    if (!obj) return std::nullopt;
    auto it = obj->find(std::string(key));
    if (it == obj->end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}
const std::string* text_of(const Json* obj, std::string_view key) {
    return obj == nullptr ? nullptr : core::json_text_member_ptr(*obj, key);
}
bool true_of(const Json* obj, std::string_view key) {
    if (!obj) return false;
    auto it = obj->find(std::string(key));
    return it != obj->end() && it->is_boolean() && it->get<bool>();
}

// The result's id goes before the argument's, which is used only when the result has none.
// Trimming makes " a " and "a" one ledger key; a blank id counts as no id.
std::optional<std::string> document_id(const Json& args, const Json* result) {
    const std::string* id = text_of(result, "doc_id");
    if (!id) id = text_of(args.is_object() ? &args : nullptr, "doc_id");
    if (!id) return std::nullopt;
    auto t = core::trim_unicode_whitespace(*id);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::vector<std::uint64_t> search_hit_starts(const Json* result) {
    std::vector<std::uint64_t> out;
    auto count = uint_of(result, "match_count");
    // This also guards the next step: a null result yields no count, so `result` can be
    // dereferenced below.
    if (!count || *count == 0) return out;
    auto it = result->find("hits");
    if (it == result->end() || !it->is_array()) return out;
    for (const auto& h : *it)
        if (h.is_object())
            if (auto s = uint_of(&h, "start")) out.push_back(*s);
    return out;
}

}  // namespace

// Clears only what describes a single turn. The idle counters, wrap_up_sent and must_read_pending
// carry over.
void CaseOverviewSteering::begin_turn(std::uint32_t turns) {
    turns_started = turns;
    other_tool_used = read_progress = final_tool_succeeded = idle_read = false;
}

void CaseOverviewSteering::record_tool_result(std::string_view tool, const Json& arguments, std::string_view result_text,
                                              bool ok) {
    if (tool == "submit_case_overview_projection") {
        if (ok) projection_submitted = final_tool_succeeded = true;
        // Set even when the submission failed: the attempt counts as work and resets the idle
        // counters in evaluate_turn.
        other_tool_used = true;
        return;
    }
    if (tool == "write_case_overview_report") {
        if (ok) {
            report_written = final_tool_succeeded = true;
            consecutive_idle_turns = idle_turns_after_wrap_up = 0;
            // Allows a second wrap-up after the report, which then asks for the submission instead
            // of the writing.
            wrap_up_sent = false;
        }
        other_tool_used = true;
        return;
    }
    if (tool != "find_in_document" && tool != "read_case_doc" && tool != "list_case_docs") {
        other_tool_used = true;
        return;
    }
    std::optional<Json> parsed;
    // Anything but a JSON object leaves `result` null. The helpers accept that, and a successful
    // search or read then counts as idle.
    if (auto v = core::parse_json(result_text); v && v->is_object()) parsed = std::move(*v);
    const Json* result = parsed ? &*parsed : nullptr;
    // These answers return before idle_read is set, so they count neither as progress nor as
    // idling. They are examined before `ok`, so a failed call can raise must_read_pending too.
    if (true_of(result, "unchanged_material") || true_of(result, "budget_exhausted") ||
        true_of(result, "original_changed") || true_of(result, "too_large")) {
        if (const auto* m = text_of(result, "message"); m && m->find("must_read_this_round") != std::string::npos)
            must_read_pending = true;
        return;
    }
    if (tool == "list_case_docs" || !ok) return;

    bool progress = false;
    const Json* args = arguments.is_object() ? &arguments : nullptr;
    if (tool == "find_in_document") {
        auto d = document_id(arguments, result);
        if (d) {
            const auto starts = search_hit_starts(result);
            // Hits in a document already read through bring nothing new. Otherwise one unseen
            // start is enough: after hits at 10 and 50, a search giving 10 and 90 is progress, and
            // repeating it is not.
            if (!documents_read_through.contains(*d))
                for (auto s : starts)
                    if (!search_hits.contains({*d, s})) progress = true;
            for (auto s : starts) search_hits.insert({*d, s});
        }
    } else {  // read_case_doc
        const std::string* content = text_of(result, "content");
        const std::string_view text = content ? std::string_view(*content) : std::string_view();
        auto d = document_id(arguments, result);
        if (!core::trim_unicode_whitespace(text).empty() && d) {
            // The pages the tool reports go before the pages the model asked for.
            auto page_from = uint_of(result, "page_from");
            if (!page_from) page_from = uint_of(args, "page_from");
            auto page_to = uint_of(result, "page_to");
            if (!page_to) page_to = uint_of(args, "page_to");
            const std::uint64_t offset = uint_of(args, "offset").value_or(0);
            const std::uint64_t length = uint_of(args, "length").value_or(core::count_scalars(text));
            const bool has_more = result && result->contains("has_more") && (*result)["has_more"].is_boolean() &&
                                  (*result)["has_more"].get<bool>();
            // No page, offset 0 and nothing left means the whole document was returned, so later
            // reads and searches of it are idle.
            if (!page_from && offset == 0 && !has_more) {
                progress = !documents_read_through.contains(*d);
                documents_read_through.insert(*d);
            } else {
                // A missing page_to repeats page_from. Page 3 with length 800 and no offset gives
                // pages 3 to 3, offset 0, length 800; the same request again finds that span and
                // is idle.
                ReadSpan span{*d, page_from.value_or(0), page_to ? *page_to : page_from.value_or(0), offset, length};
                progress = !documents_read_through.contains(*d) && !read_spans.contains(span);
                read_spans.insert(span);
                if (!has_more) documents_read_through.insert(*d);
            }
        }
    }
    if (progress) {
        read_progress = true;
        // Only new material clears the must-read reminder; a repeated read leaves it standing.
        must_read_pending = false;
    } else {
        idle_read = true;
    }
}

SteeringDecision CaseOverviewSteering::evaluate_turn() {
    const bool progress = read_progress || final_tool_succeeded;
    // Idling takes a repeated read. A turn without tools, or with only listings, failed reads or
    // refusals, is not idle.
    const bool idle = !other_tool_used && !progress && idle_read;
    // The comparison keeps the unsigned subtraction from wrapping: limit 20 with 14 started leaves
    // 6, with 25 started 0.
    const std::uint32_t remaining = turn_limit > turns_started ? turn_limit - turns_started : 0;
    auto wrap_up = [&](bool approaching) {
        wrap_up_sent = true;
        SteeringDecision d;
        d.kind = SteeringDecision::Kind::WrapUp;
        d.approaching_turn_limit = approaching;
        d.remaining_turns = remaining;
        d.consecutive_idle_turns = consecutive_idle_turns;
        // A written report decides first, so the submission is asked for even while must-read
        // material is pending.
        d.text = std::string(report_written ? kSubmitText : must_read_pending ? kMustReadText : kStopSearchingText);
        return d;
    };
    auto failure_check = [&]() -> SteeringDecision {
        if (idle_turns_after_wrap_up < 4 || projection_submitted) return {};
        SteeringDecision d;
        d.kind = SteeringDecision::Kind::Fail;
        d.consecutive_idle_turns = consecutive_idle_turns;
        d.idle_turns_after_wrap_up = idle_turns_after_wrap_up;
        // A wrap-up sent only because the budget ran low, with no report written, does not fail
        // the run here.
        if (report_written) d.text = std::string(kNotSubmitted);
        else if (wrap_up_for_idle_spin) d.text = std::string(kKeptSearching);
        else return {};
        return d;
    };
    if (other_tool_used || progress) {
        // wrap_up_sent stays set, so a later idle stretch must reach four turns from zero again
        // before the run fails.
        consecutive_idle_turns = idle_turns_after_wrap_up = 0;
        if (wrap_up_sent || remaining > 6 || projection_submitted) return {};
        return wrap_up(true);
    }
    if (idle) {
        consecutive_idle_turns = sat_inc(consecutive_idle_turns);
        // The turn that sends the wrap-up is not counted here. With budget to spare and no report,
        // eight idle turns in a row send it on the 8th, and four more fail the run on the 12th.
        if (wrap_up_sent) {
            idle_turns_after_wrap_up = sat_inc(idle_turns_after_wrap_up);
            return failure_check();
        }
        if (consecutive_idle_turns < 8 && remaining >= 7) return {};
        if (projection_submitted) return {};
        // Tested before the turn budget, so a run that meets both conditions is marked as idling;
        // failure_check and turn_limit_replacement depend on that mark.
        if (consecutive_idle_turns >= 8) {
            wrap_up_for_idle_spin = true;
            return wrap_up(false);
        }
        return wrap_up(true);
    }
    // Reached by turns that neither worked nor idled; the counters keep their values.
    if (wrap_up_sent) return failure_check();
    if (remaining <= 6 && !projection_submitted) return wrap_up(true);
    return {};
}

// A written but unsubmitted report gives one reason, idling without a report the other. Nullopt
// leaves the turn limit's own code and text in force.
std::optional<std::pair<std::string, std::string>> CaseOverviewSteering::turn_limit_replacement() const {
    if (report_written && !projection_submitted) return std::make_pair("runtime_guard", std::string(kNotSubmitted));
    if (!report_written && wrap_up_for_idle_spin)
        return std::make_pair("overview_idle_spin", std::string(kKeptSearching));
    return std::nullopt;
}

}  // namespace qm::agent_run
