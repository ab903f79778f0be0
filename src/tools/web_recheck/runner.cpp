/*
 * Works through a re-check batch one item at a time: each item's text is fetched again through the
 * tool port and compared with its baseline. A raw answer is first sorted into value, stop or
 * failed; the item runner turns one or two such steps into an outcome, which goes into the shared
 * batch state and then into the receipt on disk. A failed item lets the batch go on, while a stop
 * signal or a cancel ends it before the next item. The outer task catches exceptions, aborts the
 * batch and closes the run.
 */
#include "tools/web_recheck/runner.h"

#include <fmt/format.h>

#include <limits>
#include <sstream>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/redaction.h"
#include "foundation/core/json_member.h"
#include "foundation/core/panic.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "law/local_kb/validity.h"
#include "tools/web_recheck/plan.h"

namespace qm::web_recheck {

namespace {

// What one law article answer says: found has current text, removed means the validity gate took
// out at least one version, and missing is everything else. The last two strings become the
// outcome's validity text and implement date.
struct LawArticleResult {
    enum class Kind { found, removed, missing };
    Kind kind = Kind::missing;
    std::string content;
    std::optional<std::string> fgid, fgmc, sxx, ssrq;
};

// Reads an answer in two passes: usable content in data wins, and only without it is the gate's
// report consulted. An answer that already carries the gate's member is not gated a second time.
LawArticleResult parse_law_article_result(const Json& answer) {
    LawArticleResult r;
    if (!answer.is_object()) return r;
    // A version no longer in force never counts as the current text, even
    // when the answer reached us ungated.
    const Json v = answer.contains("_quillmark_validity_gate") ? answer
                                                               : local_kb::apply_validity_gate("rh_ft_detail", answer).result;
    if (auto d = v.find("data"); d != v.end() && d->is_object())
        if (auto content = core::json_trimmed_text_member(*d, "content")) {
            r.kind = LawArticleResult::Kind::found;
            r.content = *content;
            r.fgid = core::json_trimmed_text_member(*d, "fgid");
            if (!r.fgid)
                if (auto id = core::json_trimmed_text_member(*d, "id")) {
                    // Without its own fgid, the part of id before the last underscore is used:
                    // "a_b_12" gives "a_b". An id without an underscore, or with its only one in
                    // front, gives none.
                    const auto at = id->rfind('_');
                    if (at != std::string::npos && at > 0) r.fgid = id->substr(0, at);
                }
            r.fgmc = core::json_trimmed_text_member(*d, "fgmc");
            r.sxx = core::json_trimmed_text_member(*d, "sxx");
            r.ssrq = core::json_trimmed_text_member(*d, "ssrq");
            return r;
        }
    if (auto g = v.find("_quillmark_validity_gate"); g != v.end()) {
        // The validity text and date come from the first removed entry. They are kept even if the
        // count below is zero or absent, in which case the kind stays missing.
        const Json::json_pointer first("/removed_items/0");
        if (g->contains(first)) {
            r.sxx = core::json_trimmed_text_member(g->at(first), "sxx");
            r.ssrq = core::json_trimmed_text_member(g->at(first), "ssrq");
        }
        if (g->is_object())
            if (auto n = g->find("inactive_removed"); n != g->end() && n->is_number_unsigned() && n->get<std::uint64_t>() > 0)
                r.kind = LawArticleResult::Kind::removed;
    }
    return r;
}

// Accepts the records either as data itself or as the lst array inside it, and looks at the first
// one only. Any other shape, or an empty list, gives none, which the case check reports as not
// found.
std::optional<Json> first_case_record(const Json& v) {
    if (!v.is_object()) return std::nullopt;
    auto d = v.find("data");
    if (d == v.end()) return std::nullopt;
    const Json* list = d->is_array() ? &*d : nullptr;
    if (!list && d->is_object())
        if (auto l = d->find("lst"); l != d->end() && l->is_array()) list = &*l;
    if (!list || list->empty()) return std::nullopt;
    return (*list)[0];
}

std::string normalize_case_no(std::string_view text) { return citation_receipts::normalize_case_number(text); }

// The credits are passed in because a second step can fail after the first was already charged.
RecheckOutcome failed_outcome(std::string message, std::uint32_t credits) {
    RecheckOutcome o;
    o.status = RecheckItemStatus::failed;
    o.error = std::move(message);
    o.credits_used = credits;
    return o;
}

// Carries the signal out to run_recheck_batch, which ends the batch on it. Reaching the cap marks
// the item over_limit without an error text; the other stop marks it failed with the fixed text.
RecheckOutcome stop_outcome(std::uint32_t credits, RecheckStopSignal signal) {
    RecheckOutcome o;
    o.credits_used = credits;
    o.stop = signal;
    if (signal == RecheckStopSignal::monthly_cap) {
        o.status = RecheckItemStatus::over_limit;
    } else {
        o.status = RecheckItemStatus::failed;
        o.error = std::string(kUnavailableStop);
    }
    return o;
}

// Chooses how a changed article would be applied. A cached baseline needs no estimate; otherwise
// the cost of a get_regulation_detail call is estimated, by fgid if there is one, else by the
// answer's name, else by the target's. With none of these the mode is still file, but without an
// estimate.
std::pair<RecheckApplyMode, std::optional<std::uint32_t>> estimate_update_credits(const RecheckTarget& target,
                                                                                  const LawArticleResult& article) {
    if (std::holds_alternative<CachedBaseline>(target.baseline)) return {RecheckApplyMode::cache, std::nullopt};
    const std::optional<std::string> name = article.fgmc ? article.fgmc
                                            : target.law ? std::optional(target.law->law_name)
                                                         : std::nullopt;
    auto args = regulation_detail_args(article.fgid, name);
    if (!args) return {RecheckApplyMode::file, std::nullopt};
    return {RecheckApplyMode::file, estimate_tool_credits("get_regulation_detail", *args)};
}

RecheckFetch law_fetch_record(const Json& args, const Json& answer, const LawArticleResult& article) {
    return RecheckFetch{"get_law_article", args, answer, article.fgid, article.fgmc};
}

RecheckOutcome law_outcome(const RecheckTarget& target, const LawArticleResult& article, std::uint32_t credits,
                           RecheckFetch fetch) {
    RecheckOutcome o;
    o.credits_used = credits;
    o.validity_text = article.sxx;
    o.implement_date = article.ssrq;
    // Matching texts end here with no diff, apply mode or fetch, so only a changed item carries
    // something to apply.
    if (texts_match(baseline_text(target), article.content)) {
        o.status = RecheckItemStatus::unchanged;
        return o;
    }
    o.status = RecheckItemStatus::changed;
    o.diff = diff_segments(baseline_text(target), article.content);
    std::tie(o.apply, o.update_credits) = estimate_update_credits(target, article);
    o.fetch = std::move(fetch);
    return o;
}

// Checks one item. Credits add up over its steps, so a fresh runner is needed for each item, or
// the next one would be charged for the previous.
class ItemRunner {
public:
    ItemRunner(const RecheckRunContext& ctx, std::size_t index) : ctx_(ctx), index_(index) {}

    RecheckStepResult step(std::string_view tool, const Json& args, int n) {
        // The item index and step number keep call ids apart within a batch: item 2, step 1 of
        // batch b7 is "recheck-b7-2-1".
        const std::string call_id = fmt::format("recheck-{}-{}-{}", ctx_.batch_id, index_, n);
        // Without a port the step gets an error answer and takes the same path as a failed call,
        // so the item fails but the batch goes on.
        auto answer = ctx_.port ? ctx_.port->call_recheck_tool(tool, args, call_id)
                                : RecheckCallAnswer{"元典通道尚未就绪，请稍后重试", true};
        auto r = classify_recheck_result(answer.text, answer.is_error);
        if (r.kind == RecheckStepResult::Kind::failed)
            base::append_diagnostic_log_line(fmt::format("[web-recheck] step_failed tool={} item={} step={} reason={}",
                                                         tool, index_, n, r.message));
        // Only a value answer is charged; the sum stays at the 32-bit maximum instead of wrapping.
        if (r.kind == RecheckStepResult::Kind::value) credits_ = saturating_add(credits_, read_recheck_credits(r.value));
        return r;
    }

    // For steps that gave no value only: anything that is not a stop is treated as failed.
    RecheckOutcome end(const RecheckStepResult& r) {
        if (r.kind == RecheckStepResult::Kind::stop) return stop_outcome(credits_, r.stop);
        return failed_outcome(r.message, credits_);
    }

    // Asks by law name and article first, then, where that leaves a doubt, by the cached id. The
    // second answer separates a revised law from a merely different id, and an article no longer
    // in force from one that is not found. A baseline without a cached id has to settle for the
    // first answer.
    RecheckOutcome law(const RecheckTarget& target) {
        if (!target.law) return failed_outcome("缺少法规名或条号，无法复核", 0);
        const Json args1{{"fgmc", target.law->law_name}, {"ftnum", target.law->article_text}};
        auto s1 = step("get_law_article", args1, 1);
        if (s1.kind != RecheckStepResult::Kind::value) return end(s1);
        const auto a1 = parse_law_article_result(s1.value);
        std::optional<std::string> cached_id, cached_fgid;
        if (const auto* c = std::get_if<CachedBaseline>(&target.baseline)) {
            if (!c->source_id.empty()) cached_id = c->source_id;
            cached_fgid = c->fgid;
        }
        using K = LawArticleResult::Kind;
        auto by_id = [&]() { return step("get_law_article", Json{{"id", *cached_id}}, 2); };
        auto invalid = [&](std::optional<std::string> sxx, std::optional<std::string> ssrq) {
            RecheckOutcome o;
            o.status = RecheckItemStatus::invalid;
            o.validity_text = std::move(sxx);
            o.implement_date = std::move(ssrq);
            o.credits_used = credits_;
            return o;
        };
        auto not_found = [&] {
            RecheckOutcome o;
            o.status = RecheckItemStatus::not_found;
            o.credits_used = credits_;
            return o;
        };
        if (a1.kind == K::found) {
            // A missing fgid in the answer also counts as different from a cached one, and so
            // costs a second call. If the old id is not reported as removed, the first answer is
            // compared as usual.
            if (cached_fgid && a1.fgid != cached_fgid && cached_id) {
                auto s2 = by_id();
                if (s2.kind != RecheckStepResult::Kind::value) return end(s2);
                const auto a2 = parse_law_article_result(s2.value);
                if (a2.kind == K::removed) {
                    RecheckOutcome o;
                    // The name now leads to another version and the cached one is out of force, so
                    // the new text is shown whole, up to the clip limit, instead of as a diff.
                    o.status = RecheckItemStatus::revised;
                    o.new_text = clip_new_text(a1.content);
                    o.validity_text = a2.sxx;
                    o.implement_date = a1.ssrq ? a1.ssrq : a2.ssrq;
                    std::tie(o.apply, o.update_credits) = estimate_update_credits(target, a1);
                    o.fetch = law_fetch_record(args1, s1.value, a1);
                    o.credits_used = credits_;
                    return o;
                }
            }
            return law_outcome(target, a1, credits_, law_fetch_record(args1, s1.value, a1));
        }
        if (a1.kind == K::removed) {
            if (!cached_id) return invalid(a1.sxx, a1.ssrq);
            auto s2 = by_id();
            if (s2.kind != RecheckStepResult::Kind::value) return end(s2);
            const auto a2 = parse_law_article_result(s2.value);
            if (a2.kind == K::found)
                return law_outcome(target, a2, credits_, law_fetch_record(Json{{"id", *cached_id}}, s2.value, a2));
            // Prefers what the second answer says about validity and date, and fills each gap from
            // the first.
            if (a2.kind == K::removed) return invalid(a2.sxx ? a2.sxx : a1.sxx, a2.ssrq ? a2.ssrq : a1.ssrq);
            return invalid(a1.sxx, a1.ssrq);
        }
        if (!cached_id) return not_found();
        auto s2 = by_id();
        if (s2.kind != RecheckStepResult::Kind::value) return end(s2);
        const auto a2 = parse_law_article_result(s2.value);
        if (a2.kind == K::removed) return invalid(a2.sxx, a2.ssrq);
        return not_found();
    }

    // Compares a cached case with a fresh copy by id. Before the texts are compared the record
    // must prove to be the same case; otherwise an unrelated judgment would show up as a change.
    RecheckOutcome case_(const RecheckTarget& target) {
        const auto* c = std::get_if<CachedBaseline>(&target.baseline);
        if (!c) return failed_outcome("本机文件里的案例不复核", 0);
        const Json args{{"id", c->source_id}};
        auto s1 = step("get_case_detail", args, 1);
        // Zero credits is exact here: this is the only step, and a step without a value adds none.
        if (s1.kind == RecheckStepResult::Kind::stop) return stop_outcome(0, s1.stop);
        if (s1.kind == RecheckStepResult::Kind::failed) return failed_outcome(s1.message, 0);
        RecheckOutcome o;
        o.credits_used = credits_;
        auto record = first_case_record(s1.value);
        const auto content = record ? core::json_trimmed_text_member(*record, "content") : std::nullopt;
        if (!content) {
            o.status = RecheckItemStatus::not_found;
            return o;
        }
        bool mismatch = false;
        // The first of these members that is present decides, and the rest are not looked at. A
        // present one without usable text counts as a mismatch; with none present, only the case
        // number is left to check.
        for (const char* k : {"id", "case_id", "wenshu_id"})
            if (record->contains(k)) {
                const auto v = core::json_trimmed_text_member(*record, k);
                mismatch = v != c->source_id;
                break;
            }
        // Compared in normalized form, and only if both sides have a number. It can add a mismatch
        // but not clear one found by id.
        if (auto ah = core::json_trimmed_text_member(*record, "ah"); ah && target.receipt.caseNo)
            if (normalize_case_no(*ah) != normalize_case_no(*target.receipt.caseNo)) mismatch = true;
        if (mismatch) return failed_outcome("元典返回的案例与本机缓存对不上，已放弃比对", credits_);
        if (texts_match(c->content, *content)) {
            o.status = RecheckItemStatus::unchanged;
            return o;
        }
        o.status = RecheckItemStatus::changed;
        o.diff = diff_segments(c->content, *content);
        o.apply = RecheckApplyMode::cache;
        o.fetch = RecheckFetch{"get_case_detail", args, s1.value, std::nullopt, std::nullopt};
        return o;
    }

private:
    const RecheckRunContext& ctx_;
    std::size_t index_;
    std::uint32_t credits_ = 0;
};

// Saves the batch as it stands in the registry. A write error is only logged, so it does not stop
// the batch; a batch no longer in the registry is skipped.
void write_batch_receipt(const RecheckRunContext& ctx) {
    auto snapshot = ctx.state->batch_receipt_snapshot(ctx.batch_id);
    if (!snapshot) return;
    if (auto w = write_receipt(ctx.paths, *snapshot); !w)
        base::append_diagnostic_log_line(
            fmt::format("[web-recheck] receipt_write_failed batch={} error={}", ctx.batch_id, w.error()));
}

}  // namespace

// Makes a tool message fit for one line: runs of whitespace become one space, and over 300
// characters it is cut and gets an ellipsis. Redaction runs first, on the full text, because a
// secret cut in half might no longer be recognized.
std::string shorten_item_message(std::string_view text) {
    const std::string masked = base::redact_secrets(text);
    std::string collapsed;
    std::string piece;
    // Runs one pass beyond the last byte so that the final word is flushed too; "a  b" adds "a" at
    // the first space and "b" at the end.
    for (std::size_t i = 0; i <= masked.size();) {
        const auto step = i < masked.size() ? core::decode_utf8_at(masked, i) : core::Utf8Step{};
        if (i == masked.size() || core::is_unicode_whitespace(step.scalar)) {
            if (!piece.empty()) {
                if (!collapsed.empty()) collapsed += ' ';
                collapsed += piece;
                piece.clear();
            }
            if (i == masked.size()) break;
        } else {
            piece.append(masked, i, step.length);
        }
        i += step.length;
    }
    if (core::count_scalars(collapsed) <= 300) return collapsed;
    return std::string(core::prefix_scalars(collapsed, 300)) + "…";
}

// Sorts an answer into value, stop or failed. Where only a message is set, the kind keeps its
// default, which the callers treat as a failure of this one item. A parsed answer that is not an
// object still counts as a value and later ends as not found.
RecheckStepResult classify_recheck_result(const std::string& text, bool is_error) {
    RecheckStepResult r;
    if (is_error) {
        r.message = shorten_item_message(text);
        return r;
    }
    auto parsed = core::parse_json(text);
    if (!parsed) {
        r.message = "元典回执无法解析";
        return r;
    }
    Json v = std::move(*parsed);
    if (!v.is_object()) {
        r.kind = RecheckStepResult::Kind::value;
        r.value = std::move(v);
        return r;
    }
    if (auto s = v.find("status"); s != v.end() && s->is_string() &&
                                   (*s == "credit_limit_reached" || *s == "authorization_required")) {
        r.kind = RecheckStepResult::Kind::stop;
        r.stop = RecheckStopSignal::monthly_cap;
        return r;
    }
    if (auto u = v.find("yuandian_unavailable"); u != v.end() && u->is_boolean() && u->get<bool>()) {
        const auto code = v.find("reason_code");
        const bool exhausted = code != v.end() && code->is_string() &&
                               (*code == "key_switch_limit" || *code == "all_keys_exhausted");
        // The mere presence of repeat_suppressed stops the batch, whatever its value. Without it
        // or an exhausted code, the trouble is taken as passing and the next item is still tried.
        if (v.contains("repeat_suppressed") || exhausted) {
            r.kind = RecheckStepResult::Kind::stop;
            r.stop = RecheckStopSignal::unavailable;
        } else {
            r.message = "元典本次没有返回结果（多为网络问题），这一条未能复核";
        }
        return r;
    }
    // The citation members are dropped so they do not travel on in the stored fetch. The gate
    // report and execution summary stay, as the article parser and the credit reader need them.
    v.erase("_quillmark_cite");
    v.erase("_quillmark_cite_receipt");
    r.kind = RecheckStepResult::Kind::value;
    r.value = std::move(v);
    return r;
}

// A missing, negative, fractional or too large number counts as 0: 4294967296 gives 0, not the
// maximum.
std::uint32_t read_recheck_credits(const Json& value) {
    const Json::json_pointer at("/_quillmark_execution_summary/yuandian_credits_used");
    if (!value.is_object() || !value.contains(at)) return 0;
    const Json& c = value.at(at);
    if (!c.is_number_unsigned() || c.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) return 0;
    return static_cast<std::uint32_t>(c.get<std::uint64_t>());
}

// Counts characters, not bytes, so a multi-byte one is not split: 4001 characters become the first
// 4000 and an ellipsis.
std::string clip_new_text(std::string_view text) {
    const auto t = core::trim_unicode_whitespace(text);
    if (core::count_scalars(t) <= 4000) return std::string(t);
    return std::string(core::prefix_scalars(t, 4000)) + "…";
}

// The id wins over the name. A blank name gives no arguments at all, so no call is made or
// estimated with an empty search.
std::optional<Json> regulation_detail_args(const std::optional<std::string>& fgid, const std::optional<std::string>& name) {
    if (fgid) return Json{{"id", *fgid}};
    if (name) {
        const auto t = core::trim_unicode_whitespace(*name);
        if (!t.empty()) return Json{{"fgmc", std::string(t)}};
    }
    return std::nullopt;
}

// Returns true only if a cancel ended the loop. It also returns false when the batch or an item
// can no longer be started, and then finish_batch is not called.
bool run_recheck_batch(const RecheckRunContext& ctx) {
    auto start = ctx.state->begin_batch_run(ctx.batch_id);
    if (!start) return false;
    RecheckStopSignal signal = RecheckStopSignal::continue_;
    bool cancelled = false;
    for (std::size_t index = 0; index < start->count; ++index) {
        // Cancel is tested before the signal, so a batch that hit the cap and was cancelled
        // meanwhile passes on both. A cancel during the last item comes too late to be seen here.
        if (start->cancel->load()) {
            cancelled = true;
            break;
        }
        if (signal != RecheckStopSignal::continue_) break;
        auto target = ctx.state->start_batch_item(ctx.batch_id, index);
        if (!target) return false;
        ItemRunner runner(ctx, index);
        RecheckOutcome outcome = target->kind == RecheckItemKind::law ? runner.law(*target) : runner.case_(*target);
        signal = outcome.stop;
        // The outcome must be recorded first, since the receipt is a snapshot of the registry.
        // Writing after each item keeps finished results on disk if the process ends midway.
        ctx.state->record_item_outcome(ctx.batch_id, index, std::move(outcome));
        write_batch_receipt(ctx);
    }
    ctx.state->finish_batch(ctx.batch_id, signal, cancelled);
    write_batch_receipt(ctx);
    return cancelled;
}

// The outermost frame of a batch. After an exception the batch is aborted, as one left running
// would block new batches for the same run; a batch that had already ended keeps its state.
void recheck_batch_task(const RecheckRunContext& ctx) {
    bool cancelled = false;
    std::optional<std::string> failure;
    try {
        cancelled = run_recheck_batch(ctx);
    } catch (...) {
        failure = core::report_current_exception("web-recheck batch");
    }
    if (failure) {
        base::append_diagnostic_log_line(
            fmt::format("[web-recheck] batch_task_aborted batch={} error={}", ctx.batch_id, *failure));
        ctx.state->abort_batch(ctx.batch_id);
        write_batch_receipt(ctx);
    }
    if (ctx.close_run) {
        // A failure outranks a cancel, and the run is closed on both the normal and the failed
        // path.
        const std::string_view final_state = failure ? "failed" : cancelled ? "cancelled" : "completed";
        if (auto c = ctx.close_run(ctx.batch_run_id, final_state); !c)
            base::append_diagnostic_log_line(
                fmt::format("[web-recheck] close_run_failed run={} error={}", ctx.batch_run_id, c.error()));
    }
}

}  // namespace qm::web_recheck
